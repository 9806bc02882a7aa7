#pragma once

namespace tonwart::duplicates {}
