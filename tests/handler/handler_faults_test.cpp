// Platform calls that fail under the handler, injected into the portable substitute: a failure
// never reads as success (a call that leaves the last error at 0 gives E_FAIL), what was
// acquired is given back, and a failed start still tells the user in its box.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "handler/launch.h"
#include "host/drop_list_data_object.h"
#include "host/handler_session.h"
#include "platform/testing.h"
#include "tests/handler/handler_fixture.h"
#include "tests/handler/message_boxes.h"
#include "tests/handler/test_registry.h"
#include "tests/handler/wide_text.h"

namespace {

namespace pt = platform::testing;
using namespace handlertest;
using testsupport::TempDir;
using testsupport::Wide;

class HandlerFaults : public testing::Test {
protected:
  void SetUp() override {
    pt::ClearInjectedFailures();
    pt::RecordProcessStarts(true);
    for (const char* name : {"1", "2", "3"}) {
      catalogue_.Add(W(name), {Sz(std::nullopt, W(std::string("item ") + name)),
                               Sz(W("Command"), W(std::string("tool") + name + ".exe %1"))});
    }
    file_ = Wide(WriteSample(dir_, KIND_NATIVE, "a.exe"));
  }
  void TearDown() override {
    pt::ClearInjectedFailures();
    pt::RecordProcessStarts(false);
    pt::TakeStartedCommandLines();
  }

  const host::ScopedDisplayName name_;
  const TestCatalogue catalogue_;
  const TempDir dir_;
  WString file_;
};

// The items go in last to first: a failure at the nth insertion keeps the n-1 last items.
TEST_F(HandlerFaults, AFailedInsertionFailsTheMenuWithItsCodeAndKeepsEarlierItems) {
  struct Case {
    const char* Name;
    DWORD Error;
    unsigned Skip;
    HRESULT Result;
    std::vector<ShownItem> Items;
  };
  const Case cases[] = {
      {"the first insertion runs out of memory", ERROR_NOT_ENOUGH_MEMORY, 0, static_cast<HRESULT>(0x80070008u), {}},
      {"the second insertion, a bad handle", ERROR_INVALID_HANDLE, 1, static_cast<HRESULT>(0x80070006u),
       {{102, "item 3"}}},
      // No last error: still a failure, not 0 identifiers claimed.
      {"the third insertion, no last error", 0, 2, E_FAIL, {{101, "item 2"}, {102, "item 3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Handler handler;
    ASSERT_EQ(handler.Select({file_}), S_OK);
    const host::PopupMenu menu;
    pt::FailCall(pt::Call::InsertMenuW, c.Error, c.Skip);
    EXPECT_EQ(handler.Menu()->QueryContextMenu(menu.Handle, 0, 100, 200, CMF_NORMAL), c.Result);
    EXPECT_EQ(ItemsOf(menu.Handle), c.Items);
    pt::ClearInjectedFailures();
  }
}

// A drop list whose memory cannot be locked: E_INVALIDARG, the selection as it was, and the
// medium released (its block gone).
TEST_F(HandlerFaults, ALockFailureRefusesTheSelectionAndReleasesTheMedium) {
  for (const DWORD error : {DWORD{ERROR_INVALID_HANDLE}, DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{0}}) {
    SCOPED_TRACE(error);
    Handler handler;
    ASSERT_EQ(handler.Select({file_}), S_OK);
    host::DropListDataObject data({file_, file_});
    const std::size_t blocks = pt::GlobalBlockCount();
    pt::FailCall(pt::Call::GlobalLock, error);
    EXPECT_EQ(handler.Init()->Initialize(nullptr, &data, nullptr), E_INVALIDARG);
    ASSERT_EQ(handler.Object->Files.size(), 1u);
    EXPECT_EQ(handler.Object->Files[0].Path, file_);
    EXPECT_EQ(pt::GlobalBlockCount(), blocks) << "the medium was not released";
    pt::ClearInjectedFailures();
  }
}

// A start that fails: its code (E_FAIL when it set no last error), the box with the system's
// text, or with the code when FormatMessageW finds none; nothing started. StartProcess, which
// shows no box, gives the same code.
TEST_F(HandlerFaults, AFailedStartReturnsItsCodeAndAlwaysShowsABox) {
  struct Case {
    const char* Name;
    DWORD StartError;
    bool TextFails;
    HRESULT Result;
    std::string Box;
  };
  const Case cases[] = {
      {"access denied", ERROR_ACCESS_DENIED, false, static_cast<HRESULT>(0x80070005u), "Access is denied."},
      {"no last error", 0, false, E_FAIL, "Unspecified error"},
      {"no text for the code", ERROR_ACCESS_DENIED, true, static_cast<HRESULT>(0x80070005u), "Error 0x80070005"},
      {"no last error and no text", 0, true, E_FAIL, "Error 0x80004005"},
  };
  BoxRecorder boxes;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    pt::FailCall(pt::Call::CreateProcessW, c.StartError);
    EXPECT_EQ(StartProcess(WSTR("tool.exe x")), c.Result);
    EXPECT_TRUE(boxes.Take().empty());

    Handler handler;
    ASSERT_EQ(handler.Select({file_}), S_OK);
    pt::FailCall(pt::Call::CreateProcessW, c.StartError);
    if (c.TextFails) pt::FailCall(pt::Call::FormatMessageW, ERROR_NOT_ENOUGH_MEMORY);
    CMINVOKECOMMANDINFO info{};
    info.cbSize = sizeof(info);
    info.lpVerb = nullptr;
    EXPECT_EQ(handler.Menu()->InvokeCommand(&info), c.Result);
    const std::vector<ShownBox> shown = boxes.Take();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].Text, c.Box);
    EXPECT_EQ(shown[0].Caption, "Lumbrisk");
    EXPECT_TRUE(pt::TakeStartedCommandLines().empty()) << "a failed start started something";
    pt::ClearInjectedFailures();
  }
}

}  // namespace
