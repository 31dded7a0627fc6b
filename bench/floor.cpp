// The floor of a forward on this machine: a relay that does nothing but the two HTTP exchanges
// of one, with the least a relay can do. Each thread has its own epoll instance and listening
// socket (SO_REUSEPORT); each accepted connection gets its own kept connection to the peer.
// A request read whole is answered by sending a fixed PUT to the peer; the peer's answer read
// whole is answered with "200 OK". No parsing beyond the framing, no JSON, no log, no copies;
// descriptors are level-triggered, so no wait is ever re-armed: per forward two reads, two
// sends and the waits. Written by hand because its point is to be nothing more than this.
//
//   floor <listen port> <peer port> <threads> <PUT body file>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string put_request;  // the fixed PUT, made once
const std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";

// The length of the whole message at the start of `data` (head and Content-Length body), or 0
// while it is not all there.
size_t WholeMessage(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  size_t length = 0;
  for (std::string_view name : {"Content-Length: ", "content-length: "}) {
    size_t at = data.substr(0, end).find(name);
    if (at != std::string_view::npos) length = std::strtoul(data.data() + at + name.size(), nullptr, 10);
  }
  return data.size() >= end + 4 + length ? end + 4 + length : 0;
}

struct Pair {
  int client = -1, peer = -1;
  std::string in;  // what the side being read has sent so far
};

// An epoll entry names the pair and the side: the pointer's low bit says "peer".
void* Tag(Pair* p, bool peer) { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(p) | peer); }

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

int ConnectPeer(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    close(fd);
    return -1;
  }
  return fd;
}

void SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // a bench peer takes what it is sent, or is gone
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void Close(int ep, Pair* p) {
  epoll_ctl(ep, EPOLL_CTL_DEL, p->client, nullptr);
  close(p->client);
  if (p->peer >= 0) {
    epoll_ctl(ep, EPOLL_CTL_DEL, p->peer, nullptr);
    close(p->peer);
  }
  delete p;
}

void Run(int listen_port, int peer_port) {
  int lfd = Listen(listen_port);
  int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;  // the listener
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  epoll_event events[128];
  char buf[16384];
  while (true) {
    int n = epoll_wait(ep, events, 128, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        int c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        if (c < 0) continue;
        auto* p = new Pair;
        p->client = c;
        p->peer = ConnectPeer(peer_port);
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (p->peer >= 0) setsockopt(p->peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.ptr = Tag(p, false);
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &e);
        e.data.ptr = Tag(p, true);
        if (p->peer >= 0) epoll_ctl(ep, EPOLL_CTL_ADD, p->peer, &e);
        continue;
      }
      auto tag = reinterpret_cast<uintptr_t>(events[i].data.ptr);
      bool from_peer = tag & 1;
      Pair* p = reinterpret_cast<Pair*>(tag & ~uintptr_t{1});
      ssize_t got = recv(from_peer ? p->peer : p->client, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        Close(ep, p);
        continue;
      }
      std::string_view data(buf, static_cast<size_t>(got));
      if (!p->in.empty()) {
        p->in.append(data);
        data = p->in;
      }
      size_t whole = WholeMessage(data);
      if (whole == 0) {
        if (p->in.empty()) p->in.assign(data);
        continue;
      }
      if (from_peer) {
        SendAll(p->client, kAnswer);
      } else if (p->peer >= 0) {
        SendAll(p->peer, put_request);
      }
      p->in.clear();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: floor <listen port> <peer port> <threads> <PUT body file>\n");
    return 2;
  }
  std::ifstream f(argv[4], std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  put_request = "PUT /_matrix/client/r0/rooms/%21bench%3Alocalhost/send/m.room.message/floor HTTP/1.1\r\n"
                "Host: 127.0.0.1:" + std::string(argv[2]) +
                "\r\nAuthorization: Bearer bench-token\r\nContent-Type: application/json\r\n"
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  int threads = std::atoi(argv[3]);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(Run, std::atoi(argv[1]), std::atoi(argv[2]));
  for (auto& t : pool) t.join();
}
