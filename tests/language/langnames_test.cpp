#include "language/langnames.h"

#include <gtest/gtest.h>
