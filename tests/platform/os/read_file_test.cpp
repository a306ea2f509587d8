#include "platform/os/read_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace platform::os {
namespace {

// A directory of its own under the test's temporary directory, removed afterwards.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "read-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

TEST_F(ReadFileTest, ReadsEveryByteOfRegularFiles) {
  std::string big;
  for (int i = 0; i < 100'000; ++i) big.push_back(static_cast<char>(i * 7));  // NULs included
  for (const std::string& content : {std::string(), std::string("one line\n"), big}) {
    auto text = ReadFile(Write("f", content));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, content);
  }
  // A /proc entry reports a size of 0 and still has content.
  auto stat = ReadFile("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_NE(stat->find(')'), std::string::npos);
}

TEST_F(ReadFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path, error;
  } cases[] = {
      {dir_ + "/missing", "No such file or directory"},
      {dir_, "Is a directory"},
      {fifo, "not a regular file"},  // no writer: an open that waited would hang here
  };
  for (const auto& c : cases) {
    auto text = ReadFile(c.path);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().message(), c.error);
  }
}

TEST_F(ReadFileTest, IfExistsTellsAMissingFileFromAFailure) {
  auto missing = ReadFileIfExists(dir_ + "/missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  auto present = ReadFileIfExists(Write("f", "x"));
  ASSERT_TRUE(present && present->has_value());
  EXPECT_EQ(**present, "x");
  EXPECT_FALSE(ReadFileIfExists(dir_));
}

}  // namespace
}  // namespace platform::os
