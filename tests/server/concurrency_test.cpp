// Threads that race DllGetClassObject on a module that has just started make one factory between
// them, and the lock count is back at 0 once all have let go. Run under ThreadSanitizer on the
// portable build and on the real DLL under Wine.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/class_id.h"
#include "tests/server/server_under_test.h"

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 20;

TEST(Concurrency, RacingThreadsShareOneFactory) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const servertest::ServerUnderTest server;
    std::vector<IClassFactory*> seen(kThreads, nullptr);
    std::vector<HRESULT> results(kThreads, E_FAIL);
    std::vector<HRESULT> created(kThreads, E_FAIL);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<int> holding{0};
    std::atomic<bool> letGo{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (!go.load()) std::this_thread::yield();
        IClassFactory* factory = nullptr;
        results[i] = server.GetClassObject(CLSID_Quillet, IID_IClassFactory, reinterpret_cast<void**>(&factory));
        seen[i] = factory;
        if (factory != nullptr) {
          // Each thread also makes and drops a handler while the others race.
          IUnknown* handler = nullptr;
          created[i] = factory->CreateInstance(nullptr, IID_IContextMenu, reinterpret_cast<void**>(&handler));
          if (handler != nullptr) handler->Release();
        }
        ++holding;
        while (!letGo.load()) std::this_thread::yield();
        if (factory != nullptr) factory->Release();
      });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    go = true;
    while (holding.load() < kThreads) std::this_thread::yield();
    // Everyone holds a reference now.
    EXPECT_EQ(server.CanUnloadNow(), S_FALSE);
    letGo = true;
    // DllCanUnloadNow is asked from any thread, here while the others let go; it only reads the
    // count. (The bound only keeps a leaked lock from hanging the run.)
    for (long polls = 0; server.CanUnloadNow() != S_OK && polls < 100000000; ++polls) std::this_thread::yield();
    for (std::thread& thread : threads) thread.join();

    const std::set<IClassFactory*> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), 1u);
    EXPECT_EQ(distinct.count(nullptr), 0u);
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(results[i], S_OK) << "thread " << i;
      EXPECT_EQ(created[i], S_OK) << "thread " << i;
    }
    EXPECT_EQ(server.CanUnloadNow(), S_OK);
  }
}

}  // namespace
