"""Score a small hybrid model with the native scoring kernel.

Users and items are described by sparse features (an identity column plus a
few shared attributes); a representation is the weighted sum of its features'
latent vectors and biases, and a score is the dot product of a user's and an
item's representation plus both biases.
"""

import numpy as np
import scipy.sparse as sp

from orvane.models.velbrik.CLproximity._native_scoring import predict_velbrik
from orvane.models.velbrik.CLproximity._native_state import CSRMatrix, FastVelbrik


def main():
    rng = np.random.default_rng(7)
    n_users, n_items, n_components = 4, 6, 8
    # Identity features plus two shared attributes per side.
    users = sp.hstack([sp.identity(n_users), sp.csr_matrix(rng.integers(0, 2, (n_users, 2)))]).tocsr()
    items = sp.hstack([sp.identity(n_items), sp.csr_matrix(rng.integers(0, 2, (n_items, 2)))]).tocsr()

    def side(rows):
        return [(rng.standard_normal((rows, n_components)) * 0.3).astype(np.float32),
                np.ones((rows, n_components), np.float32), np.zeros((rows, n_components), np.float32),
                (rng.standard_normal(rows) * 0.1).astype(np.float32),
                np.ones(rows, np.float32), np.zeros(rows, np.float32)]

    model = FastVelbrik(*side(items.shape[1]), *side(users.shape[1]), n_components, False, 0.05, 0.95, 1e-6, 10)
    scores = np.zeros(n_users * n_items, np.float32)
    predict_velbrik(CSRMatrix(items), CSRMatrix(users), np.arange(n_users, dtype=np.int32),
                    np.arange(n_items, dtype=np.int32), scores, model, 0, cross_join=True)
    scores = scores.reshape(n_users, n_items)
    np.set_printoptions(precision=3, suppress=True)
    print("user x item scores of an untrained hybrid model:")
    print(scores)
    print("best item per user:", scores.argmax(axis=1))


if __name__ == "__main__":
    main()
