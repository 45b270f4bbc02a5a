// gateway's MariaDB connection (port 3306) cut into its packets and told
// in words: the greeting, the login (its auth data never kept), the
// statements (queries, prepared statements and their executions) and what
// the server answered (OK, errors, result sets and their rows).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace stcreplay {

class MysqlCutter {
 public:
  explicit MysqlCutter(bool from_client) : from_client_(from_client) {}
  // Adds bytes of one direction; the account of each whole packet.
  std::vector<std::string> Feed(const std::vector<uint8_t>& bytes);
  // After a gap the next packet cannot be found: the direction is given up.
  void Gap() { lost_ = true; }
  // The server's side reads the client's: what a packet is depends on the
  // command it answers.
  void Pair(const MysqlCutter* client) { client_ = client; }

 private:
  std::string Client(const std::string& p, uint8_t seq);
  std::string Server(const std::string& p, uint8_t seq);

  bool from_client_;
  bool lost_ = false;
  bool logged_in_ = false;
  std::string held_;
  uint8_t command_ = 0;    // client: the last command
  uint64_t commands_ = 0;  // client: how many
  const MysqlCutter* client_ = nullptr;
  uint64_t answered_ = 0;  // server: the command the packets answer
  int eofs_ = 0;           // server: EOF packets since that command
};

}  // namespace stcreplay
