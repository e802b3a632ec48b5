"""What a fitted model answers: scores, top-n lists, ranks and metrics, item indexes,
similar items, explanations, fold-in, raw ids."""
