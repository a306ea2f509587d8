/*
 * Compares whole steps before and after each addition, so with a step of 10000 a jump from 9000 to
 * 25000 prints one line, not two.
 */
#include "cmd/admin/progress.h"

#include <cstdio>

namespace admin {

void Progress::Add(int64_t rows) {
  const int64_t before = total_ / step_;
  total_ += rows;
  if (total_ / step_ > before) {
    std::fprintf(stderr, "%s %lld rows\n", verb_.c_str(), static_cast<long long>(total_));
  }
}

}  // namespace admin
