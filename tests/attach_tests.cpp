// The load-time start with fake platform calls: every outcome of the socket
// start, and what the load-failure message shows.
#include <cstring>
#include <cwchar>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/attach.h"

namespace orvan::module {
namespace {

constexpr wchar_t kMessage[] = L"Windows 通信端口初始化失败。";

// Records every platform call in order.
struct FakePlatform {
  bool start_ok = true;
  std::uint16_t granted = kLoadLayerVersion;
  std::wstring path = L"C:\\POS\\OrvanNetPrn.dll";
  bool has_string = true;

  std::vector<std::string> calls;
  std::vector<std::uint16_t> asked_versions;
  std::vector<unsigned> asked_strings;
  struct Box {
    std::wstring text, caption;
    std::uint32_t type;
  };
  std::vector<Box> boxes;

  AttachHooks Hooks() {
    AttachHooks h;
    h.context = this;
    h.start_layer = [](void* c, std::uint16_t version, std::uint16_t* out) {
      auto* f = static_cast<FakePlatform*>(c);
      f->calls.push_back("start");
      f->asked_versions.push_back(version);
      if (!f->start_ok) return false;
      *out = f->granted;
      return true;
    };
    h.release_layer = [](void* c) { static_cast<FakePlatform*>(c)->calls.push_back("release"); };
    h.load_string = [](void* c, unsigned id, wchar_t* buffer, std::size_t size) -> std::size_t {
      auto* f = static_cast<FakePlatform*>(c);
      f->asked_strings.push_back(id);
      // Any other id answers with a text of its own, so asking the wrong one shows.
      const std::wstring text = !f->has_string ? L"" : id == 101 ? kMessage : L"string " + std::to_wstring(id);
      const std::size_t n = text.size() < size ? text.size() : size - 1;
      std::wmemcpy(buffer, text.data(), n);
      buffer[n] = L'\0';
      return n;
    };
    h.module_path = [](void* c, wchar_t* buffer, std::size_t size) -> std::size_t {
      auto* f = static_cast<FakePlatform*>(c);
      const std::size_t n = f->path.size() < size ? f->path.size() : size - 1;
      std::wmemcpy(buffer, f->path.data(), n);
      buffer[n] = L'\0';
      return n;
    };
    h.message_box = [](void* c, const wchar_t* text, const wchar_t* caption, std::uint32_t type) {
      auto* f = static_cast<FakePlatform*>(c);
      f->calls.push_back("box");
      f->boxes.push_back({text, caption, type});
    };
    return h;
  }
};

struct StartCase {
  const char* name;
  bool start_ok;
  std::uint16_t granted;
  bool loads;
  std::vector<std::string> calls;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AttachOutcome : public ::testing::TestWithParam<StartCase> {};

TEST_P(AttachOutcome, AsksForOneOneAndAcceptsOnlyIt) {
  const StartCase& c = GetParam();
  FakePlatform fake;
  fake.start_ok = c.start_ok;
  fake.granted = c.granted;
  EXPECT_EQ(Attach(fake.Hooks()), c.loads);
  EXPECT_EQ(fake.asked_versions, std::vector<std::uint16_t>{0x0101});
  // The order matters: a wrong version is released before the message.
  EXPECT_EQ(fake.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Start, AttachOutcome,
    ::testing::Values(StartCase{"Granted11", true, 0x0101, true, {"start"}},
                      StartCase{"StartFails", false, 0, false, {"start", "box"}},
                      StartCase{"Granted22", true, 0x0202, false, {"start", "release", "box"}},
                      StartCase{"Granted10", true, 0x0001, false, {"start", "release", "box"}},
                      StartCase{"Granted12", true, 0x0201, false, {"start", "release", "box"}},
                      StartCase{"Granted21", true, 0x0102, false, {"start", "release", "box"}}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

TEST(AttachMessage, ShowsStringHundredOneWithModuleCaptionExclamationAndOk) {
  for (bool start_ok : {false, true}) {  // start fails; start grants 2.2
    FakePlatform fake;
    fake.start_ok = start_ok;
    fake.granted = 0x0202;
    fake.path = L"C:\\Program Files\\Kasse\\OrvanNetPrn.dll";
    ASSERT_FALSE(Attach(fake.Hooks()));
    EXPECT_EQ(fake.asked_strings, std::vector<unsigned>{101});
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0].text, kMessage);
    EXPECT_EQ(fake.boxes[0].caption, L"OrvanNetPrn");
    EXPECT_EQ(fake.boxes[0].type, 0x00000030u);  // MB_OK (0) | MB_ICONEXCLAMATION
  }
}

TEST(AttachMessage, StillShownAndLoadStillFailsWithoutTheString) {
  FakePlatform fake;
  fake.start_ok = false;
  fake.has_string = false;
  EXPECT_FALSE(Attach(fake.Hooks()));
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].text, L"");
  EXPECT_EQ(fake.boxes[0].caption, L"OrvanNetPrn");
}

// The caption is the module's own file name, whatever it was renamed to.
TEST(ModuleCaption, FileNameWithoutFolderAndExtension) {
  struct {
    const wchar_t* path;
    const wchar_t* caption;
  } const cases[] = {
      {L"C:\\x\\OrvanNetPrn.dll", L"OrvanNetPrn"},
      {L"C:\\x\\OrvanNetPrn.DLL", L"OrvanNetPrn"},
      {L"D:\\pos\\bin\\Receipt Printer.dll", L"Receipt Printer"},
      {L"C:\\pos\\net.prn.dll", L"net.prn"},          // only the last dot
      {L"C:\\drivers.v2\\NoExtension", L"NoExtension"},  // a dot in a folder is no extension
      {L"OrvanNetPrn.dll", L"OrvanNetPrn"},
      {L"OrvanNetPrn", L"OrvanNetPrn"},
      {L"C:/pos/bin/Forward.dll", L"Forward"},
      {L"C:\\pos/mixed\\Both.dll", L"Both"},
      {L"\\\\server\\share\\Unc.dll", L"Unc"},
      {L"\\\\?\\C:\\long\\Prefixed.dll", L"Prefixed"},
      {L"C:Relative.dll", L"Relative"},
      {L"C:\\x\\", L""},
      {L"", L""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::wstring(ModuleBaseName(c.path)), c.caption) << c.path;

    FakePlatform fake;
    fake.start_ok = false;
    fake.path = c.path;
    ASSERT_FALSE(Attach(fake.Hooks()));
    ASSERT_EQ(fake.boxes.size(), 1u);
    EXPECT_EQ(fake.boxes[0].caption, c.caption);
  }
}

TEST(ModuleCaption, LongPathKeepsItsFileName) {
  FakePlatform fake;
  fake.start_ok = false;
  fake.path = L"C:\\" + std::wstring(30000, L'd') + L"\\Deep.dll";
  ASSERT_FALSE(Attach(fake.Hooks()));
  ASSERT_EQ(fake.boxes.size(), 1u);
  EXPECT_EQ(fake.boxes[0].caption, L"Deep");
}

}  // namespace
}  // namespace orvan::module
