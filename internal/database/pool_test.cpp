#include "internal/database/pool.h"
