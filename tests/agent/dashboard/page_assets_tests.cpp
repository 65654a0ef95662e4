// The embedded page against the files it was made from: a fault in the hex
// conversion, a file left out, a wrong content type or a lookup that reaches
// past the table shows here, before a browser sees a broken page.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "page_assets.h"

namespace {

namespace fs = std::filesystem;
using orvan::agent::Asset;
using orvan::agent::FindAsset;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<fs::path> ServedFiles() {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(ORVAN_PAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name[0] == '.' || entry.path().extension() == ".cmake") continue;
    out.push_back(entry.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PageAssets, EveryFileIsEmbeddedByteForByte) {
  const auto files = ServedFiles();
  ASSERT_GE(files.size(), 3u) << "index.html, app.js and style.css at least";
  for (const auto& file : files) {
    const std::string path = "/" + file.filename().string();
    const Asset* asset = FindAsset(path);
    ASSERT_NE(asset, nullptr) << path;
    EXPECT_STREQ(asset->path, path.c_str());
    const std::string want = ReadAll(file);
    ASSERT_EQ(asset->size, want.size()) << path;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), asset->data, [](char a, unsigned char b) {
      return static_cast<unsigned char>(a) == b;
    })) << path << " differs from its source";
  }
}

TEST(PageAssets, ContentTypeFollowsTheExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml"},
  };
  for (const Case& c : cases) {
    const Asset* asset = FindAsset(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    EXPECT_STREQ(asset->content_type, c.type) << c.path;
  }
}

TEST(PageAssets, RootIsTheIndex) {
  const Asset* root = FindAsset("/");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root, FindAsset("/index.html"));
}

// The server hands over the path as it came; nothing near a real name may
// match, and the build script beside the page is not served.
TEST(PageAssets, OtherPathsFindNothing) {
  const char* paths[] = {"",
                         "index.html",
                         "/index.html/",
                         "//index.html",
                         "/INDEX.HTML",
                         "/app.js?v=1",
                         "/./app.js",
                         "/../page_assets.h",
                         "/embed.cmake",
                         "/page/index.html",
                         "/v1/printers",
                         "/index.htm"};
  for (const char* path : paths) EXPECT_EQ(FindAsset(path), nullptr) << '"' << path << '"';
}

// The page works with no network: every file it links is one of its own,
// none from another host, none missing.
TEST(PageAssets, ThePageLinksOnlyItsOwnFiles) {
  const Asset* index = FindAsset("/index.html");
  ASSERT_NE(index, nullptr);
  const std::string html(reinterpret_cast<const char*>(index->data), index->size);
  const std::regex link(R"re(\b(?:src|href)\s*=\s*"([^"]*)")re");
  std::set<std::string> linked;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), link); it != std::sregex_iterator(); ++it)
    linked.insert((*it)[1].str());
  EXPECT_TRUE(linked.count("app.js") && linked.count("style.css")) << "the page's script and style";
  for (const std::string& url : linked) {
    EXPECT_EQ(url.find(':'), std::string::npos) << url << " names a scheme or another host";
    EXPECT_NE(url.rfind("//", 0), 0u) << url << " names another host";
    EXPECT_NE(FindAsset("/" + url), nullptr) << url << " is linked but not embedded";
  }
}

}  // namespace
