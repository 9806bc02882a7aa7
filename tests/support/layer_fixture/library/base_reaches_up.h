#include "duplicates/grouping.h"
