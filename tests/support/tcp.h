// A blocking loopback TCP client that speaks raw HTTP/1.1, for tests that need to see the bytes.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace pelorin::testing {

struct RawResponse {
  int status = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
};

class TcpClient {
 public:
  explicit TcpClient(int port, const char* host = "127.0.0.1");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void Send(const std::string& bytes);
  // Reads one response (Content-Length or chunked-free bodies; without a length, with
  // "Connection: close", up to the close); nothing on close or timeout.
  std::optional<RawResponse> Read(int timeout_ms = 10000);
  // True when the peer closes the connection within the time.
  bool WaitClosed(int timeout_ms = 10000);
  void Close();
  // Ends the sending side (the peer reads the end of the stream); reading goes on.
  void ShutdownSend();

 private:
  bool Fill(int timeout_ms);
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection.
std::optional<RawResponse> Exchange(int port, const std::string& request);

}  // namespace pelorin::testing
