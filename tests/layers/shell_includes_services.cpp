// Must not compile: the shell reaches the core only through the assembly it is given.
#include "services/cache_service.hpp"
