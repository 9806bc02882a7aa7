#pragma once

namespace tonwart::lookup {}
