#pragma once

namespace tonwart::fingerprint {}
