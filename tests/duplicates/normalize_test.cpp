#include "duplicates/normalize.h"

#include <gtest/gtest.h>
