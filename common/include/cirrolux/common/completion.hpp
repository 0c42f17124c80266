#pragma once
// The completion token of the whole program, named once: an operation
// completes in a coroutine with its error as a value (a tuple), never as an
// exception. io.hpp makes it the default of the I/O object types.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cirrolux {

using DefaultToken = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
// For the operations of an object of a type that has no default of it.
inline constexpr DefaultToken kNoThrow{};

}  // namespace cirrolux
