// Progress of a long run on stderr: one line each time the count passes a multiple of the step.
#pragma once

#include <cstdint>
#include <string>

namespace admin {

class Progress {
 public:
  // Lines read "<verb> <count> rows".
  Progress(std::string verb, int64_t step) : verb_(std::move(verb)), step_(step) {}
  void Add(int64_t rows);
  int64_t total() const { return total_; }

 private:
  std::string verb_;
  int64_t step_;
  int64_t total_ = 0;
};

}  // namespace admin
