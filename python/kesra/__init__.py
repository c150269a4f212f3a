"""kesra: radius-limited nearest-neighbour queries over 3-D point clouds.

The native module ``kesra._kesra`` holds the engine; its class names ``kesra`` as
its module, so pickles of engines resolve through this package.
"""

from kesra._kesra import KesraNNSEngine, available_methods, indices_by_field

__all__ = ["KesraNNSEngine", "indices_by_field", "available_methods"]
