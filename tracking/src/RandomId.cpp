#include "RandomId.h"

#include <boost/random/mersenne_twister.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace RandomId
{
std::string uuid()
{
    // One generator per thread: the tracker makes ids on its caller's thread.
    thread_local boost::uuids::basic_random_generator<boost::random::mt19937> generator;
    return boost::uuids::to_string(generator());
}
} // namespace RandomId
