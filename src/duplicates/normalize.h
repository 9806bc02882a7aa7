#pragma once

namespace tonwart::normalize {}
