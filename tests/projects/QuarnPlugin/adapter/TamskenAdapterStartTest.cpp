// Start steps that fail, as the module's engine adapter meets them.
#include "TamskenAdapter.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "netcore/ClientManager.h"
#include "WaitFor.h"

namespace
{
std::mutex heardMutex;
std::vector<int> heard;

void listen(int status)
{
    std::lock_guard<std::mutex> lock(heardMutex);
    heard.push_back(status);
}

std::vector<int> takeHeard()
{
    std::lock_guard<std::mutex> lock(heardMutex);
    std::vector<int> taken;
    taken.swap(heard);
    return taken;
}
} // namespace

// Each step made to fail: the listeners hear the statuses up to the failure and then
// Exit_Finished, the adapter says the start failed, no client stays registered, and the
// next start runs the engine.
TEST(TamskenAdapterStartTest, failedStartStepIsReportedAndTheNextStartIsClean)
{
    using Step = TamskenFacade::StartStep;
    const struct
    {
        Step failing;
        std::vector<int> statuses;
    } cases[] = {
        {Step::Tracking, {0, 4, 3}},
        {Step::Clients, {0, 4, 5, 3}},
        {Step::DownloadManager, {0, 4, 5, 6, 3}},
        {Step::SearchManager, {0, 4, 5, 6, 7, 3}},
        {Step::ShareManager, {0, 4, 5, 6, 7, 8, 3}},
        {Step::UploadManager, {0, 4, 5, 6, 7, 8, 9, 3}},
    };
    TamskenAdapter adapter;
    adapter.addListener(&listen);
    for (const auto& k : cases) {
        SCOPED_TRACE(int(k.failing));
        TamskenFacade::setStepCheck([failing = k.failing](Step step) {
            if (step == failing)
                throw std::runtime_error("step failed");
        });
        ASSERT_TRUE(adapter.start());
        ASSERT_TRUE(waitFor([&] { return adapter.hasStartFailed(); }, std::chrono::seconds(30)));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(heardMutex);
            return !heard.empty() && heard.back() == 3;
        }, std::chrono::seconds(30)));
        EXPECT_EQ(takeHeard(), k.statuses);
        EXPECT_EQ(ClientManager::getInstance()->size(), 0u);
        EXPECT_FALSE(adapter.isRunning());

        TamskenFacade::setStepCheck({});
        ASSERT_TRUE(adapter.start());
        EXPECT_FALSE(adapter.hasStartFailed());
        ASSERT_TRUE(waitFor([&] { return adapter.isRunning(); }, std::chrono::seconds(30)));
        TamskenAdapter::Info info;
        EXPECT_TRUE(adapter.getInfo(info));
        EXPECT_EQ(ClientManager::getInstance()->size(), 6u);
        adapter.stop();
        EXPECT_FALSE(adapter.hasStartFailed());
        EXPECT_EQ(takeHeard(), (std::vector<int>{0, 4, 5, 6, 7, 8, 9, 1, 2, 3}));
    }
}
