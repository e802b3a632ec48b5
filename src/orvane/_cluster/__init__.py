"""The worker side of orvane.distributed: user shards of a distributed fit, least
squares on a cluster, what arrives on a worker."""
