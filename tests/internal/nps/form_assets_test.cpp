// The form's static addresses carry a version taken from each file's content.

#include "internal/nps/form_assets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;

class FormAssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string, and dir_ can be set
    // only after it has succeeded.
    std::string pattern = (fs::temp_directory_path() / "nps-form-assets-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directory(dir_ / "nps");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next load reads them; binary mode keeps them exact.
    std::ofstream(dir_ / "nps" / name, std::ios::binary) << content;
  }
  fs::path dir_;
};

TEST_F(FormAssetsTest, VersionFollowsTheContent) {
  Write("form.css", "body{}");
  Write("form.js", "body{}");
  auto first = nps::LoadFormAssets(dir_.string());
  // A version is 16 lower-case hex digits, so the single "0" of an unreadable file cannot be
  // mistaken for one.
  const std::regex shape(R"(/static/nps/form\.(css|js)\?v=[0-9a-f]{16})");
  EXPECT_TRUE(std::regex_match(first.FormCSS, shape)) << first.FormCSS;
  EXPECT_TRUE(std::regex_match(first.FormJS, shape)) << first.FormJS;
  // Same bytes, same version, whichever file holds them; one byte more, another version.
  EXPECT_EQ(first.FormCSS.substr(first.FormCSS.find('?')),
            first.FormJS.substr(first.FormJS.find('?')));
  EXPECT_EQ(nps::LoadFormAssets(dir_.string()).FormCSS, first.FormCSS);
  // Rewriting one file must change its own address alone, and at the next load, so a version may
  // not be kept from an earlier call.
  Write("form.css", "body{} ");
  EXPECT_NE(nps::LoadFormAssets(dir_.string()).FormCSS, first.FormCSS);
  EXPECT_EQ(nps::LoadFormAssets(dir_.string()).FormJS, first.FormJS);
}

TEST_F(FormAssetsTest, UnreadableFileGetsVersionZero) {
  Write("form.css", "x");
  // form.js was never written. A file that can't be read does not fail the load or spoil the
  // version of the other file; a missing directory gives "0" in the same way.
  auto assets = nps::LoadFormAssets(dir_.string());
  EXPECT_EQ(assets.FormJS, "/static/nps/form.js?v=0");
  EXPECT_NE(assets.FormCSS, "/static/nps/form.css?v=0");
  EXPECT_EQ(nps::LoadFormAssets((dir_ / "missing").string()).FormCSS, "/static/nps/form.css?v=0");
}

}  // namespace
