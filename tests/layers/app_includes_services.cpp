// Must not compile: the application handle sits below the services.
#include "services/cache_service.hpp"
