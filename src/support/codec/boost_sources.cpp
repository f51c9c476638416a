// Boost.JSON and Boost.URL built into the program from their sources (a Release build links the
// small libraries statically, see CMakeLists.txt); elsewhere their shared libraries are linked.
#ifdef QUORVEL_BOOST_SOURCES
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
#endif
