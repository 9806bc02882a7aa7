#include "lookup/lookup.h"
