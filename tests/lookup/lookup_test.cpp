#include "lookup/lookup.h"

#include <gtest/gtest.h>
