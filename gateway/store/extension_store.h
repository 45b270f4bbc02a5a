// What the command handlers and the report path read and write in table
// t_extension. Start-up makes one store over the database; tests may use an
// in-process one (memory_store.h). Safe for concurrent calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"

namespace gateway::store {

// The eight announcement units, in the order the stop hangs them up.
inline constexpr std::array<std::string_view, 8> PacuExtens = {"2111", "2121", "2131", "2141",
                                                               "2151", "2161", "2171", "2181"};

class ExtensionStore {
 public:
  virtual ~ExtensionStore() = default;

  // On the PacuExtens rows, in one statement: `patype` set to the type (not
  // empty) and `special` to the value unless it is 0.
  virtual errors::Status SetAnnouncement(std::string_view type, int64_t special = 0) = 0;
  // On the PacuExtens rows: `patype` emptied.
  virtual errors::Status ClearAnnouncement() = 0;

  // Appends the numbers of the rows whose exttype is "PAIU", in the order
  // read; numbers read before a failure stay.
  virtual errors::Status PaiuExtensions(std::vector<std::string>& numbers) = 0;

  // Whether a row with exttype "PAIU" has this number; a row whose number is
  // empty does not count.
  virtual errors::Result<bool> IsPaiu(std::string_view exten) = 0;

  // Column `status` of every row of the number set to `status`.
  // A call the database did not answer fails with errors::Code::kNoAnswer
  // (as opposed to an error it answered with): trying again later may help.
  virtual errors::Status SetStatus(std::string_view exten, std::string_view status) = 0;
};

}  // namespace gateway::store
