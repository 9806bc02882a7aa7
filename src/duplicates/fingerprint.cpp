#include "duplicates/fingerprint.h"
