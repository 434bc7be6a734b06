#pragma once

// What the decoder's stages call in the readers, preprocessing and fusion.

#include "decoder/DecodeConsensus.h"
#include "decoder/EyepieceField.h"
#include "decoder/FrameStack.h"
#include "decoder/ModuleFusion.h"
#include "decoder/Preprocess.h"
#include "decoder/RenderedGridDecode.h"
#include "decoder/RescueMeasures.h"
