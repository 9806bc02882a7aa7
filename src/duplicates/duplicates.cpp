#include "duplicates/duplicates.h"
