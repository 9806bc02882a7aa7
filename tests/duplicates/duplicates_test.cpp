#include "duplicates/duplicates.h"

#include <gtest/gtest.h>
