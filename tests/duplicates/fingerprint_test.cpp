#include "duplicates/fingerprint.h"

#include <gtest/gtest.h>
