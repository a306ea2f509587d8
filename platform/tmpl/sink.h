// Where an execution writes its output, piece by piece as it is produced.
#pragma once

#include <string>
#include <string_view>

namespace platform::tmpl {

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view data) = 0;
};

// Collects the output in a string.
class StringSink : public Sink {
 public:
  void Write(std::string_view data) override { out_.append(data); }
  const std::string& str() const { return out_; }
  void Clear() { out_.clear(); }

 private:
  std::string out_;
};

}  // namespace platform::tmpl
