"""Makes an exported graph readable by OpenCV 4.6: the exporter shares identical weights
through Identity nodes, which that importer mis-reads; give each user its own copy."""

import onnx
from onnx import numpy_helper


def inline_identity_initializers(model):
    inits = {i.name: i for i in model.graph.initializer}
    keep = []
    for node in model.graph.node:
        if node.op_type == "Identity" and node.input[0] in inits:
            arr = numpy_helper.to_array(inits[node.input[0]])
            model.graph.initializer.append(numpy_helper.from_array(arr, node.output[0]))
        else:
            keep.append(node)
    del model.graph.node[:]
    model.graph.node.extend(keep)
    return model
