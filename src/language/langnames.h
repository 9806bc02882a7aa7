#pragma once

namespace tonwart::langnames {}
