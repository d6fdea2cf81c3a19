#include "downloads/ListStore.h"

#include <algorithm>
#include <utility>

#include "Poller.h"
#include "Exception.h"
#include "Log.h"
#include "OutputStream.h"
#include "XmlStreamWriter.h"
#include "downloads/ListJournal.h"
#include "downloads/XmlFile.h"
#include "virtualfile/DiskWorker.h"

namespace
{
// A journal shorter than this is never worth a whole save of a short list.
constexpr size_t MinJournalBytes = 64 * 1024;
}   // namespace

struct ListStore::State : std::enable_shared_from_this<ListStore::State>
{
    State(std::function<std::string()> p, Build b) : path(std::move(p)), build(std::move(b)) {}

    void schedule();
    // After a failed save, changes wait for flush() (the upkeep tick's retry): a full or
    // read-only disk stays so for a while, and each try writes the whole list.
    void scheduleUnlessFailed()
    {
        if (!failed)
            schedule();
    }
    void save();
    void saveWhole(uint64_t covered);
    void appendRecords(uint64_t covered);
    // `job` on the list thread (at once without one), then its outcome here.
    void submit(std::function<bool()> job, std::function<void(bool)> outcome);
    // The outcome of a save that covers the changes up to `covered`.
    std::function<void(bool)> outcomeOf(uint64_t covered);
    void onSaved(uint64_t covered, bool stored);

    std::function<std::string()> path;
    Build build;
    uint64_t changes = 0;
    uint64_t stored = 0;      // every change up to here is on disk
    uint64_t given = 0;       // every change up to here is in a save given to the thread
    int writing = 0;          // saves on the list thread
    bool posted = false;      // a save task waits for the end of the loop turn
    bool failed = false;      // the last save failed
    uint64_t saves = 0;
    uint64_t appends = 0;
    uint64_t bytes = 0;
    std::deque<std::pair<uint64_t, Done>> waiting;   // by change number, oldest first

    std::string records;          // framed records of the changes not given yet
    bool needWhole = true;        // a change without a record, or a lost append, waits
    size_t journalBytes = 0;      // appended since the last whole save was given
    size_t wholeBytes = 0;        // the last whole save's size
    bool unsynced = false;        // appended since the last sync was given
    // Used by the jobs on the list thread only, one at a time.
    std::shared_ptr<ListJournal> journal = std::make_shared<ListJournal>();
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
    m_state->needWhole = true;
    ++m_state->changes;
    m_state->scheduleUnlessFailed();
}

void ListStore::changed(const Record& record)
{
    State& state = *m_state;
    if (!state.needWhole) {
        std::string element;
        try {
            StringOutputStream out(&element);
            XmlStreamWriter xml(out);
            record(xml);
            xml.flush();
            ListJournal::frame(state.records, element);
        } catch (const Exception& e) {
            LOG_ERROR("Change of " << state.path() << " not recorded: " << e.getError());
            state.needWhole = true;
        }
    }
    ++state.changes;
    state.scheduleUnlessFailed();
}

bool ListStore::flush()
{
    State& state = *m_state;
    // A save on the list thread that covers every change is enough: its outcome tells.
    if (state.stored >= state.changes || (state.writing > 0 && state.given >= state.changes))
        return true;
    state.save();
    return state.stored >= state.changes || state.writing > 0;
}

bool ListStore::isStored() const
{
    return m_state->stored >= m_state->changes;
}

bool ListStore::waitsForRetry() const
{
    return m_state->failed && m_state->stored < m_state->changes;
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
    if (state.failed && state.writing == 0 && !state.posted) {
        done(false);
        return;
    }
    state.waiting.emplace_back(state.changes, std::move(done));
}

void ListStore::syncJournal()
{
    State& state = *m_state;
    if (!state.unsynced)
        return;
    state.unsynced = false;
    const std::string path = state.path();
    state.submit([journal = state.journal, path] { return journal->sync(path); }, [self = state.weak_from_this()](bool ok) {
        std::shared_ptr<State> locked = self.lock();
        if (!locked)
            return;
        // After a failed flush the kernel may have dropped the records' pages: the whole
        // list is written again.
        if (!ok) {
            locked->needWhole = true;
            ++locked->changes;
        }
        // Changes made meanwhile waited for this job to end.
        if (locked->changes > locked->given)
            locked->scheduleUnlessFailed();
    });
}

uint64_t ListStore::getSaveCount() const
{
    return m_state->saves;
}

uint64_t ListStore::getAppendCount() const
{
    return m_state->appends;
}

uint64_t ListStore::getBytesGiven() const
{
    return m_state->bytes;
}

void ListStore::State::schedule()
{
    if (posted || writing > 0)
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
        if (state->writing == 0 && state->given < state->changes)
            state->save();
    }
}

void ListStore::State::save()
{
    const uint64_t covered = changes;
    given = covered;
    // The journal grows up to the size of the list: the whole saves then cost as much as
    // the appends between them.
    if (needWhole || journalBytes + records.size() > std::max(MinJournalBytes, wholeBytes))
        saveWhole(covered);
    else
        appendRecords(covered);
}

void ListStore::State::saveWhole(uint64_t covered)
{
    ++saves;
    records.clear();
    needWhole = false;
    journalBytes = 0;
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
        needWhole = true;
        onSaved(covered, false);
        return;
    }
    wholeBytes = text.size();
    bytes += text.size();
    const std::string listPath = path();
    submit([journal = journal, listPath, text = std::move(text)] { return journal->replaceList(listPath, text); },
           outcomeOf(covered));
}

void ListStore::State::appendRecords(uint64_t covered)
{
    ++appends;
    journalBytes += records.size();
    bytes += records.size();
    unsynced = true;
    const std::string listPath = path();
    submit([journal = journal, listPath, text = std::move(records)] { return journal->append(listPath, text); },
           outcomeOf(covered));
    records.clear();
}

std::function<void(bool)> ListStore::State::outcomeOf(uint64_t covered)
{
    return [self = weak_from_this(), covered](bool ok) {
        if (std::shared_ptr<State> state = self.lock()) {
            // Records lost between others, or a list not written: only a whole save says
            // the list again.
            state->needWhole = state->needWhole || !ok;
            state->onSaved(covered, ok);
        }
    };
}

void ListStore::State::submit(std::function<bool()> job, std::function<void(bool)> outcome)
{
    DiskWorker* worker = XmlFile::listWorker();
    if (!worker) {
        outcome(job());
        return;
    }
    ++writing;
    auto ok = std::make_shared<bool>(false);
    worker->submit([ok, job = std::move(job)] { *ok = job(); },
                   [self = weak_from_this(), ok, outcome = std::move(outcome)] {
                       if (std::shared_ptr<State> state = self.lock())
                           --state->writing;
                       outcome(*ok);
                   });
}

void ListStore::State::onSaved(uint64_t covered, bool ok)
{
    failed = !ok;
    if (ok && covered > stored)
        stored = covered;
    // A failed save leaves its changes unstored: a flush tries again.
    if (!ok && given > stored)
        given = stored;
    std::deque<std::pair<uint64_t, Done>> ready;
    while (!waiting.empty() && waiting.front().first <= covered) {
        ready.push_back(std::move(waiting.front()));
        waiting.pop_front();
    }
    // Changes made while this one was written go out together now; after a failed save
    // they wait for the retry.
    if (ok && changes > covered)
        schedule();
    for (auto& entry : ready)
        entry.second(ok);
}
