#!/bin/sh
# The classify batch as a Slurm job array: four tasks, each taking every fourth ticket and
# writing its own results file. Submit from this folder:
#
#   sbatch classify.sbatch                     # then: cat results.*.jsonl > results.jsonl
#
# Resubmitting after a failure or a cancel runs only the tickets that have no ok line yet.
# Set LIRN_OPENAI_URL (and OPENAI_API_KEY) to the model server; LIRN to another lirn binary.
#SBATCH --job-name=lirn-classify
#SBATCH --array=0-3
#SBATCH --output=classify.%A_%a.log
set -eu
exec "${LIRN:-lirn}" run classify.lirn --provider openai=openai,concurrent \
  --each tickets.jsonl --jobs "${LIRN_JOBS:-4}" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" --out "results.$SLURM_ARRAY_TASK_ID.jsonl"
