// The one translation unit that compiles the non-template parts of Boost.Asio
// (with its TLS layer) and Boost.Beast. Every file that includes them is
// built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// (see pelora_component), so it only declares what is defined here instead of
// compiling all of it again.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
