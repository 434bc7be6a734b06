#pragma once

#include <string_view>

// Searches and retries the reading runs beyond its basic readers. All run unless the decode
// benchmark switches some off, to measure what each one reads that no other does.
enum class ReadingStep : unsigned
{
    ShadedPatches,  // patches standing out of the working image as symbols
    HalfScale,      // module-corner clusters at half resolution
    Flattened,      // the working image with its shading taken out
    BrushedMarks,   // marks standing out of brushed-metal streaks
    SquarePieces,   // the long symbol a square quad may be one end of
    BlockwiseFit,   // the long grid fitted block by block
    Refits,         // a fit started again from where it ended
    SmallSymbols,   // the small-module reader beside DotPeen
    SightingReads,  // the next frames read where a weak reading lay
    Destreaked,     // a located symbol read again with brushed metal's streaks taken out
    CornerSearch,   // a square fit with each of its corners searched alone, see searchCorners
    Count
};

// One short name per step, as the benchmark takes them; nullptr past the last step.
const char *readingStepName(ReadingStep step);
bool readingStepFromName(std::string_view name, ReadingStep &step);

// Process-wide; off steps are for measurement only and never set by the program.
bool readingStepOn(ReadingStep step);
void setReadingStepOn(ReadingStep step, bool on);
