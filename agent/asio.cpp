// Asio's and Beast's own functions (the scheduler, the reactor, the socket calls, addresses,
// TLS, WebSocket framing and HTTP parsing), compiled here once. Header-only, each source that
// includes them would compile and emit them again, unoptimised and instrumented in the test
// build: a tenth or more of an agent source's job. The build defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for every source, so
// the headers declare these functions and this file defines them.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
