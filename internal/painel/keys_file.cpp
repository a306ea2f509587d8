/*
 * Adds and removes keys by rewriting the keys file whole. Both changes read the current text and
 * stop if KeySet::Parse refuses it, so a broken file is reported and left as it was. They then
 * build the new text and pass it to Replace, which fills a temporary file and renames it over the
 * old one as its last step.
 */
#include "internal/painel/keys_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/os/read_file.h"
#include "platform/os/write_all.h"

namespace painel {
namespace {

constexpr mode_t kNewFileMode = 0600;

std::string SystemReason() { return std::strerror(errno); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Replaces `path` with `text` through a temporary file in the same directory.
platform::Status Replace(const std::string& path, std::string_view text) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  // rename cannot cross file systems, hence the same directory. mkstemp puts a unique ending in
  // place of the X's.
  std::string temporary = path + ".tmp-XXXXXX";
  Fd file{::mkstemp(temporary.data())};
  if (file.fd < 0) return platform::Fail("write " + path + ": " + SystemReason());
  // The reason arrives as finished text, because unlink may overwrite errno.
  auto fail = [&](std::string reason) {
    ::unlink(temporary.c_str());
    return platform::Fail("write " + path + ": " + reason);
  };
  // Set while the file is still empty, before any key line is in it.
  if (::fchmod(file.fd, existed ? (old.st_mode & 07777) : kNewFileMode) != 0) {
    return fail(SystemReason());
  }
  // Keeps the owner (the server's user, say) when run by root; others cannot and need not.
  if (existed && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    [[maybe_unused]] int ignored = ::fchown(file.fd, old.st_uid, old.st_gid);
  }
  if (auto written = platform::os::WriteAll(file.fd, text); !written)
    return fail(written.error().message());
  // Without this flush, a crash soon after the rename could leave the new name with incomplete
  // content.
  if (::fsync(file.fd) != 0) return fail(SystemReason());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(SystemReason());
  return {};
}

}  // namespace

platform::Result<std::string> ReadKeysFile(const std::string& path) {
  auto text = platform::os::ReadFile(path);
  if (!text) return platform::Fail(text.error().Wrap("read " + path));
  return text;
}

platform::Status AddKeyToFile(const std::string& path, const AccessKey& key) {
  auto text = platform::os::ReadFileIfExists(path);
  if (!text) return platform::Fail(text.error().Wrap("read " + path));
  std::string content = text->value_or("");
  auto keys = KeySet::Parse(content);
  if (!keys) return platform::Fail(keys.error().Wrap(path));
  if (keys->FindByName(key.Nome) != nullptr) {
    return platform::Fail("a key named " + key.Nome + " exists");
  }
  // Otherwise the new key would be joined to an unfinished last line.
  if (!content.empty() && content.back() != '\n') content += '\n';
  content += FormatKeyLine(key);
  return Replace(path, content);
}

platform::Status RevokeKeyInFile(const std::string& path, std::string_view nome) {
  auto content = ReadKeysFile(path);
  if (!content) return std::unexpected(content.error());
  auto keys = KeySet::Parse(*content);
  if (!keys) return platform::Fail(keys.error().Wrap(path));
  if (keys->FindByName(nome) == nullptr) return platform::Fail("no key named " + std::string(nome));
  // Every line is kept but the one that parses as the key of that name.
  std::string kept;
  std::string_view rest = *content;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    // Parsed as a file of one line: a comment or a blank line gives a set without keys and is
    // kept.
    auto one = KeySet::Parse(line);
    if (one && one->keys().size() == 1 && one->keys()[0].Nome == nome) continue;
    kept += line;
  }
  return Replace(path, kept);
}

}  // namespace painel
