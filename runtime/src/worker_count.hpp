#pragma once
// The bounds of a worker count, checked alike by every task layer
// (workers.hpp).
#include "runtime/fault.hpp"
#include "runtime/workers.hpp"

namespace runtime::detail {

inline void checkWorkerCount(int count) {
  static_assert(workerCountLimit == 1024, "the fault below names the limit");
  if (count < 1) {
    fault("worker count below 1");
  }
  if (count > workerCountLimit) {
    fault("worker count above the limit of 1024");
  }
}

}  // namespace runtime::detail
