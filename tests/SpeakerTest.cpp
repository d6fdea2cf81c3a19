/*
 * Exercises Speaker<Listener>, which keeps a list of listeners and calls a member function on each
 * one in fire. Recorder logs every call as name:value plus text and then runs an optional action,
 * so listeners can add, remove, delete or fire again during a dispatch. The tests pin down the
 * order that results and which listeners get called.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Speaker.h"

namespace
{
class Listener
{
public:
    virtual ~Listener() = default;
    virtual void on(int value, const std::string& text) = 0;
};

class Recorder : public Listener
{
public:
    Recorder(std::vector<std::string>& log, std::string name) : m_log(log), m_name(std::move(name)) {}
    void on(int value, const std::string& text) override
    {
        m_log.push_back(m_name + ":" + std::to_string(value) + text);
        // The action runs after logging, so a listener's own entry comes before anything its
        // action causes.
        if (action)
            action();
    }
    std::function<void()> action;

private:
    std::vector<std::string>& m_log;
    std::string m_name;
};

class TestSpeaker : public Speaker<Listener>
{
public:
    // fire calls Listener::on(value, "!") on each listener.
    void tell(int value) { fire(&Listener::on, value, std::string("!")); }
};
} // namespace

TEST(SpeakerTest, callsListenersOnceEachInTheOrderAdded)
{
    std::vector<std::string> log;
    TestSpeaker speaker;
    Recorder a(log, "a"), b(log, "b"), c(log, "c");
    speaker.addListener(&a);
    speaker.addListener(&b);
    speaker.addListener(&a);   // already there
    speaker.addListener(&c);
    // Removing b once is enough; a was not added a second time, so a then c remain.
    speaker.removeListener(&b);
    speaker.removeListener(&b);   // absent
    speaker.tell(1);
    EXPECT_EQ(log, (std::vector<std::string> {"a:1!", "c:1!"}));
}

TEST(SpeakerTest, listenerRemovingItselfDoesNotStopTheDispatch)
{
    std::vector<std::string> log;
    TestSpeaker speaker;
    Recorder a(log, "a"), b(log, "b"), c(log, "c");
    // b removes itself during the first fire, so it is called in the first dispatch but not the
    // second.
    b.action = [&] { speaker.removeListener(&b); };
    for (Recorder* r : {&a, &b, &c})
        speaker.addListener(r);
    speaker.tell(1);
    speaker.tell(2);
    EXPECT_EQ(log, (std::vector<std::string> {"a:1!", "b:1!", "c:1!", "a:2!", "c:2!"}));
}

TEST(SpeakerTest, listenerRemovedAndDeletedByAnotherIsNotCalled)
{
    std::vector<std::string> log;
    TestSpeaker speaker;
    Recorder a(log, "a");
    auto* doomed = new Recorder(log, "doomed");
    // Removal comes before delete, so the running dispatch skips doomed instead of calling through
    // a dangling pointer.
    a.action = [&] {
        speaker.removeListener(doomed);
        delete doomed;
    };
    speaker.addListener(&a);
    speaker.addListener(doomed);
    speaker.tell(1);
    EXPECT_EQ(log, (std::vector<std::string> {"a:1!"}));
}

TEST(SpeakerTest, listenerAddedDuringAFireJoinsTheNextOne)
{
    std::vector<std::string> log;
    TestSpeaker speaker;
    Recorder a(log, "a"), late(log, "late");
    // late is added while the first fire runs and is reached only by the second.
    a.action = [&] { speaker.addListener(&late); };
    speaker.addListener(&a);
    speaker.tell(1);
    speaker.tell(2);
    EXPECT_EQ(log, (std::vector<std::string> {"a:1!", "a:2!", "late:2!"}));
}

TEST(SpeakerTest, listenerMayFireTheSameSpeakerAgain)
{
    std::vector<std::string> log;
    TestSpeaker speaker;
    Recorder a(log, "a"), b(log, "b");
    bool nested = false;
    a.action = [&] {
        if (!nested) {
            nested = true;
            speaker.tell(2);
        }
    };
    speaker.addListener(&a);
    speaker.addListener(&b);
    speaker.tell(1);
    // The outer dispatch still reaches b after the nested one.
    EXPECT_EQ(log, (std::vector<std::string> {"a:1!", "a:2!", "b:2!", "b:1!"}));
}
