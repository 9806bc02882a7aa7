#include "duplicates/normalize.h"
