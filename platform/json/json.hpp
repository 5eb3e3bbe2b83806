// The whole JSON layer: document tree, reader, record mapping, writer.
#pragma once

#include "platform/json/error.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/record.hpp"
#include "platform/json/value.hpp"
#include "platform/json/write.hpp"
