#include "downloads/ListStore.h"

#include <utility>

#include "Poller.h"
#include "Exception.h"
#include "Log.h"
#include "OutputStream.h"
#include "XmlStreamWriter.h"
#include "downloads/XmlFile.h"
#include "virtualfile/DiskWorker.h"

struct ListStore::State : std::enable_shared_from_this<ListStore::State>
{
    State(std::function<std::string()> p, Build b) : path(std::move(p)), build(std::move(b)) {}

    void schedule();
    void save();
    void onSaved(uint64_t covered, bool stored);

    std::function<std::string()> path;
    Build build;
    uint64_t changes = 0;
    uint64_t stored = 0;      // every change up to here is on disk
    uint64_t given = 0;       // every change up to here is in a save given to the thread
    bool writing = false;     // a save is on the list thread
    bool posted = false;      // a save task waits for the end of the loop turn
    bool failed = false;      // the last save failed
    uint64_t saves = 0;
    std::deque<std::pair<uint64_t, Done>> waiting;   // by change number, oldest first
};

namespace {

class SaveTask : public Poller::Task
{
public:
    explicit SaveTask(std::weak_ptr<ListStore::State> state) : m_state(std::move(state)) {}
    void run() override;

private:
    std::weak_ptr<ListStore::State> m_state;
};

}   // namespace

ListStore::ListStore(std::function<std::string()> path, Build build)
    : m_state(std::make_shared<State>(std::move(path), std::move(build)))
{
}

ListStore::~ListStore() = default;

void ListStore::changed()
{
    ++m_state->changes;
    m_state->schedule();
}

bool ListStore::flush()
{
    State& state = *m_state;
    // A save on the list thread that covers every change is enough: its outcome tells.
    if (state.stored >= state.changes || (state.writing && state.given >= state.changes))
        return true;
    state.save();
    return state.stored >= state.changes || state.writing;
}

bool ListStore::isStored() const
{
    return m_state->stored >= m_state->changes;
}

void ListStore::whenStored(Done done)
{
    State& state = *m_state;
    if (state.stored >= state.changes) {
        done(true);
        return;
    }
    // Nothing on its way that would store them: the last save failed, and only a flush()
    // tries again.
    if (state.failed && !state.writing && !state.posted) {
        done(false);
        return;
    }
    state.waiting.emplace_back(state.changes, std::move(done));
}

uint64_t ListStore::getSaveCount() const
{
    return m_state->saves;
}

void ListStore::State::schedule()
{
    if (posted || writing)
        return;   // the posted save, or the outcome of the one being written, takes it
    DiskWorker* worker = XmlFile::listWorker();
    if (!worker) {
        save();
        return;
    }
    posted = true;
    worker->getLoop()->post(new SaveTask(shared_from_this()));
}

void SaveTask::run()
{
    if (std::shared_ptr<ListStore::State> state = m_state.lock()) {
        state->posted = false;
        if (!state->writing && state->given < state->changes)
            state->save();
    }
}

void ListStore::State::save()
{
    const uint64_t covered = changes;
    given = covered;
    ++saves;
    // The text goes out as it is made, never as a tree first: a long queue is saved often.
    std::string text;
    try {
        StringOutputStream out(&text);
        XmlStreamWriter xml(out);
        xml.writeDeclaration();
        build(xml);
        xml.flush();
    } catch (const Exception& e) {
        LOG_ERROR("List " << path() << " not saved: " << e.getError());
        onSaved(covered, false);
        return;
    }
    DiskWorker* worker = XmlFile::listWorker();
    if (!worker) {
        onSaved(covered, XmlFile::writeText(path(), text));
        return;
    }
    writing = true;
    std::weak_ptr<State> self = shared_from_this();
    XmlFile::writeTextOn(*worker, path(), std::move(text), [self, covered](bool ok) {
        if (std::shared_ptr<State> state = self.lock()) {
            state->writing = false;
            state->onSaved(covered, ok);
        }
    });
}

void ListStore::State::onSaved(uint64_t covered, bool ok)
{
    failed = !ok;
    if (ok && covered > stored)
        stored = covered;
    // A failed save leaves its changes unstored: the next change, or a flush, tries again.
    if (!ok && given > stored)
        given = stored;
    std::deque<std::pair<uint64_t, Done>> ready;
    while (!waiting.empty() && waiting.front().first <= covered) {
        ready.push_back(std::move(waiting.front()));
        waiting.pop_front();
    }
    // Changes made while this one was written go out together now; a failed save alone
    // is not tried again at once (a full disk stays full for a while).
    if (changes > covered)
        schedule();
    for (auto& entry : ready)
        entry.second(ok);
}
