#pragma once

// The timed-text records and the rules that turn words into sentences and clips into ranges.
#include "Transcript/Clip.hpp"
#include "Transcript/Sentence.hpp"
#include "Transcript/TimeRange.hpp"
#include "Transcript/TimedWord.hpp"
