// The compiled part of Asio's TLS support, in this one translation unit (the rest of Asio is
// compiled in platform/asio), so that only the client links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
