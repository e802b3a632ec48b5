"""Users' data made into matrices: data sets and raw ids, data frames, feature files,
downloads, splits, confidence weighting."""
