// Asio's TLS support, compiled once for this tool only (the service itself needs none of it).
#include <boost/asio/ssl/impl/src.hpp>
