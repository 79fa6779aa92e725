"""The pages the tool writes for a person to look at (a season's report, the review of repeated
detections, the evaluation against checked labels): self-contained HTML opened from disk, nothing
fetched from anywhere, every text that comes from a file name or a label escaped."""
