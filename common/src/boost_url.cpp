// Boost.URL's sources, compiled once for the program.
#include <boost/url/src.hpp>
