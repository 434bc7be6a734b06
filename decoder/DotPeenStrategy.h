#pragma once

#include "decoder/DecodeRecords.h"

#include <QImage>

#include <functional>

// The DotPeen strategy: reads a dot-peened symbol (one round pit per dark module) from its
// dots. Returns the first UIN found or, failing that, the first sampled grid that shows enough
// of the finder and timing patterns as a partial observation (errorKind 2). Never sets
// metadata or `partial`. A budgetMs of 0 or less disables every time check.
dmx::DecodeOutcome decodeDotPeen(const QImage &image, qint64 budgetMs);

// The same with the time read from `elapsedMs` (milliseconds from any fixed start), e.g. the
// thread's CPU time when measuring on a shared machine.
dmx::DecodeOutcome decodeDotPeen(const QImage &image, qint64 budgetMs,
                                 const std::function<double()> &elapsedMs);
