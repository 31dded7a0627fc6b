// Runs a coroutine to its end on an event loop of its own, for tests of awaitable calls.
//
//   Result<void> r = testing::Await(poster.Forward(std::move(n)));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <utility>

namespace pelorin::testing {

template <class T>
T Await(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(a)); },
      boost::asio::detached);
  io.run();
  return std::move(*result);
}

}  // namespace pelorin::testing
